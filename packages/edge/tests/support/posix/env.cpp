/*
 * Sets or removes a variable in this process's own environment, overwriting any existing value.
 */
#include <cstdlib>

#include "support/scoped_env.hpp"

namespace ombrix::testing {

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace ombrix::testing
