#include "nt/token.h"

ntUserToken* hCurrentUserToken_ = nullptr;
int tokenSessionId = 0;
