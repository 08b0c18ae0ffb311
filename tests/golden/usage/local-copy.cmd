src
dest
