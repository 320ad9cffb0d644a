#include "duverev-extension/extension.h"
