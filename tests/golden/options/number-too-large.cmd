--timeout
99999999999
src
host:dest
