// Which display the program tries to open, from its environment.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/U_DesktopProgram.h"

namespace nelvo::test {
namespace {

TEST(DesktopProgram, ChoosesThePlatformsFromTheEnvironment) {
    // Each case gives an environment, the platform list expected from it and whether the choice
    // counts as offscreen; "offscreen" counts as an entry of the list even with arguments after a
    // colon, but a longer name such as "offscreenx" does not.
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string platforms;
        bool countsOffscreen;
    } cases[] = {
        {"Nothing", {}, "", false},
        {"EmptyDisplay", {{"DISPLAY", ""}}, "", false},
        {"X11", {{"DISPLAY", ":0"}}, "xcb", false},
        {"Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland", false},
        {"Both", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "xcb;wayland", false},
        // A platform the user names is taken as it stands, even one without a display server.
        {"AskedOffscreen", {{"QT_QPA_PLATFORM", "offscreen"}}, "offscreen", true},
        {"AskedX11", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":0"}}, "xcb", false},
        {"AskedListWithArguments",
         {{"QT_QPA_PLATFORM", "wayland;offscreen:fontengine=freetype"}},
         "wayland;offscreen:fontengine=freetype",
         true},
        {"AskedLookalike", {{"QT_QPA_PLATFORM", "offscreenx"}}, "offscreenx", false},
    };
    for (const auto& c : cases) {
        // Names the case in any failure reported below.
        SCOPED_TRACE(c.name);
        // The lookup stands in for getenv: a name absent from the map reads as unset (null),
        // unlike the "EmptyDisplay" case where DISPLAY is set but empty.
        const TDisplayPlatforms choice = ChooseDisplayPlatforms([&](const char* name) {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        });
        EXPECT_EQ(choice.Platforms, c.platforms);
        EXPECT_EQ(choice.CountsOffscreen, c.countsOffscreen);
        // A reason is given exactly when no platform is chosen; it is printed if this fails.
        EXPECT_EQ(choice.Why.empty(), !c.platforms.empty()) << choice.Why;
    }
}

}  // namespace
}  // namespace nelvo::test
