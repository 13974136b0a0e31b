#include "app/U_Program.h"
#ifdef NELVO_DESKTOP_SHELL
#include "app/U_DesktopProgram.h"
#endif

int main(int argc, char** argv) {
#ifdef NELVO_DESKTOP_SHELL
    // Outlives the run: the application object goes only after the program has ended.
    nelvo::TDesktopShell shell(argc > 0 && argv[0] ? argv[0] : "nelvo-host");
    return nelvo::RunProgram(argc, argv, &shell);
#else
    return nelvo::RunProgram(argc, argv);
#endif
}
