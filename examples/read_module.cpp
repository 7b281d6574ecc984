// Reads a Lumastrix module: connects to it by serial number with the
// library's default settings, prints its model, firmware version and serial
// number, and then, holding the connection, reads it again for every line
// on standard input until the input ends.
//
// With the default settings the first program to connect to a USB module
// becomes its link server; a second copy connecting to the same module
// finds that server and shares the module through it.
//
//   read_module 40F5849A

#include <stdio.h>
#include <stdlib.h>

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"

using Veltrane::Lumastrix::Module;
using Veltrane::Lumastrix::SystemClass;
using Veltrane::Lumastrix::aWeaveConfig;

namespace {

bool PrintModule(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint8_t model = 0;
    uint32_t version = 0;
    uint32_t serial = 0;
    aErr err = system.getModel(&model);
    if (err == aErrNone)
        err = system.getVersion(&version);
    if (err == aErrNone)
        err = system.getSerialNumber(&serial);
    if (err != aErrNone) {
        fprintf(stderr, "Could not read the module: %s\n", aError_GetErrorDescription(err));
        return false;
    }
    char versionText[32];
    aVersion_ParseString(version, versionText, sizeof versionText);
    printf("model %u (%s), firmware %s, serial number %08X\n", model, aDefs_GetModelName(model), versionText, serial);
    fflush(stdout);
    return true;
}

void PrintConnection(Module& module, uint32_t serial)
{
    linkSpec spec;
    aWeaveConfig config;
    if (module.getLinkSpecifier(&spec) != aErrNone || module.getConfig(&config) != aErrNone)
        return;
    if (spec.type == AWEAVE)
        printf("Connected to %08X through the link server on port %u\n", serial, spec.port);
    else
        printf("Connected to %08X over USB, serving it to other programs on port %u\n", serial, config.serverPort);
}

}  // namespace

int main(int argc, char** argv)
{
    char* end = NULL;
    unsigned long serial = argc == 2 ? strtoul(argv[1], &end, 16) : 0;
    if (argc != 2 || *end != '\0' || serial == 0 || serial > 0xFFFFFFFFul) {
        fprintf(stderr, "usage: %s SERIAL (the module's serial number, hexadecimal)\n", argv[0]);
        return 2;
    }
    Module module(0, 0);
    aErr err = module.connect(USB, static_cast<uint32_t>(serial));
    if (err != aErrNone) {
        fprintf(stderr, "Could not connect to %08lX: %s\n", serial, aError_GetErrorDescription(err));
        return 1;
    }
    PrintConnection(module, static_cast<uint32_t>(serial));
    if (!PrintModule(module))
        return 1;
    // Each line read asks the module again over the same connection.
    char line[256];
    while (fgets(line, sizeof line, stdin))
        if (!PrintModule(module))
            return 1;
    return 0;
}
