--block-size=seven
src
host:dest
