#include "duverev-signal/signal.h"
