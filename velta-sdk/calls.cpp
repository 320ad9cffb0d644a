#include "velta-sdk/calls.h"
