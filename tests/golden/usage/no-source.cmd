host:dest
