#include "editor_export.h"
