#include "tools/velta-stub/stub.h"
