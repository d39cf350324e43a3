// The one copy of nlohmann/json's parser and serializer (see json_instances.h).
#include "common/json_instances.h"

LOJIX_JSON_TEMPLATES(, nlohmann::json)
LOJIX_JSON_TEMPLATES(, nlohmann::ordered_json)
