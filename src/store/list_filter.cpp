// What a list filter says about one origin.
#include "store/list_filter.h"

#include "text/text.h"

namespace mw::store {

bool ListFilter::excludesOrigin(std::string_view country, uint32_t asn) const {
  for (const std::string& c : ExcludeCountries) {
    if (!c.empty() && text::EqualFold(c, country)) return true;
  }
  for (uint32_t a : ExcludeASNs) {
    if (a != 0 && a == asn) return true;
  }
  return false;
}

}  // namespace mw::store
