#include "filelist/flist.h"

int io_error_flag = 0;
