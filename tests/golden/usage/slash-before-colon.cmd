src
dir/a:b
