-avY
src
host:dest
