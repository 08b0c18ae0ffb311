src
host
