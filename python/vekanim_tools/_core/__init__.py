"""The private core shared by every job of the package: the file layout and
its one header parser, the native module, the limits against hostile files,
the wording of messages, writing files whole, and bytes in JSON."""
