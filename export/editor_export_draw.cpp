#include "editor_export_draw.h"
