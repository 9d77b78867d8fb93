// What the applications the agent launches get in their environment.

#include <gtest/gtest.h>

#include "platform/atspi/java_bridge.h"

namespace vantor::atspi {
namespace {

TEST(JavaBridge, ToolOptionsKeepTheUsersOwn) {
  const std::string bridge = " -Djavax.accessibility.assistive_technologies=com.vantor.agent.AtkBridge"
                             " -Xbootclasspath/a:/a/bridge.jar:/b/wrapper.jar";
  struct Case {
    const char* what;
    const char* current;
    std::optional<std::string> options;
  } const cases[] = {
      {"unset", nullptr, bridge.substr(1)},
      {"empty", "", bridge.substr(1)},
      {"the user's options first", "-Xmx1g -Dawt.useSystemAAFontSettings=on",
       "-Xmx1g -Dawt.useSystemAAFontSettings=on" + bridge},
      {"an assistive technology the user chose stands",
       "-Djavax.accessibility.assistive_technologies=org.example.Reader", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(javaToolOptions(c.current, "/a/bridge.jar:/b/wrapper.jar"), c.options);
  }
}

}  // namespace
}  // namespace vantor::atspi
