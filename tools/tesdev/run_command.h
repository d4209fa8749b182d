// tesdev run: the whole restore sequence on a device image.
#ifndef TES_TOOLS_TESDEV_RUN_COMMAND_H_
#define TES_TOOLS_TESDEV_RUN_COMMAND_H_

// Arguments after "run": IMAGE [--program DEVICE_PATH] [--interactive].
// Exit code: 0 no entry failed, 1 an entry failed, 2 the simulator could not run.
int RunRestoreCommand(int argc, char** argv);

#endif  // TES_TOOLS_TESDEV_RUN_COMMAND_H_
