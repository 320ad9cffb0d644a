#include "duverev-extension/extension_request.h"
