host:src
dest
