#include "photo_session.h"
