-h
src
host:dest
