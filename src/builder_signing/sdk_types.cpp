/*
 * Converts the signing records to the forms other code consumes: the names of the builder types,
 * the JSON object for a remote signer and the list of headers.
 */
#include "builder_signing/sdk_types.hpp"

namespace quillmoor::builder_signing {

std::string_view value_of(BuilderType type) {
  switch (type) {
    case BuilderType::UNAVAILABLE:
      return "UNAVAILABLE";
    case BuilderType::LOCAL:
      return "LOCAL";
    case BuilderType::REMOTE:
      return "REMOTE";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

Json RemoteSignerPayload::to_dict() const {
  Json map = Json::object();
  map["method"] = method;
  map["path"] = path;
  map["body"] = body ? Json(*body) : Json(nullptr);
  map["timestamp"] = timestamp ? Json(*timestamp) : Json(nullptr);
  return map;
}

HeaderMap BuilderHeaderPayload::to_dict() const {
  return {
      {"ZIVA_BUILDER_API_KEY", ZIVA_BUILDER_API_KEY},
      {"ZIVA_BUILDER_TIMESTAMP", ZIVA_BUILDER_TIMESTAMP},
      {"ZIVA_BUILDER_PASSPHRASE", ZIVA_BUILDER_PASSPHRASE},
      {"ZIVA_BUILDER_SIGNATURE", ZIVA_BUILDER_SIGNATURE},
  };
}

}  // namespace quillmoor::builder_signing
