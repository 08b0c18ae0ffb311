--link-dest=/old
src
host:dest
