"""The lossless picture form of an animation (``NAME/indexed/``), shared by
the converter, which writes it, and the builder, which reads it back:

- ``layout``: its folder and file names
- ``reading``: an animation file read as palette indices with every number
  its records carry, one frame decoded at a time
- ``export``: the form written through an output folder (``export_indexed``)

vekanim_tools.build.indexed reads a written form back and tells what it holds.
"""
