#include "velta-sdk/manifest.h"
