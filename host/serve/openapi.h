// The API's description in OpenAPI 3.1, served at /api/v1/openapi.json;
// its schemas are JSON Schema 2020-12, and the tests check the API's
// answers against them.
#pragma once

#include <string>

namespace pbxhost {

const std::string& OpenApiDocument();

}  // namespace pbxhost
