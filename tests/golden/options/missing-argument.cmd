src
host:dest
--rsh
