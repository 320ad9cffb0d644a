#include "velta-sdk/rpc.h"
