src
dorva://[::1/mod
