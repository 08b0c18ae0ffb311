host::mod
