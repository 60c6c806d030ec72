#include "http/allowed_client.h"

AllowedClient g_strAllowedClient{platform::WString{}};
