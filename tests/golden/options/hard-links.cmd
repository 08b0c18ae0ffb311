-aH
src
host:dest
