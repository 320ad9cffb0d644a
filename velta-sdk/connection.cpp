#include "velta-sdk/connection.h"
