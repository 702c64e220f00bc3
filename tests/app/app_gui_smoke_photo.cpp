#include "gui_smoke_support.h"
