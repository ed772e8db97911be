#include "channel/async_queue.h"
