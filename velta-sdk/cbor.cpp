#include "velta-sdk/cbor.h"
