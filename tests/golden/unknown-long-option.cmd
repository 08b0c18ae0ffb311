--frobnicate
src
host:dest
