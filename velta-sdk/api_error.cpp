#include "velta-sdk/api_error.h"
