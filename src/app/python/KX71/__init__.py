# KX71: the vision and coordination server of the grinding cell, as a module
# for a Python host. A host imports it and calls start_server(); importing
# reads no file, opens no socket, starts no thread and prints nothing.
#
# The module's names, in the order they are defined: the twelve settings of
# the two-pass cover, VisionProcessor, GrindingServer, start_server,
# load_config and replay (when built with it). The
# settings are module attributes whose values live in the planning code's own
# storage: assigning KX71.R1_PENALTY_FACTOR = 2.0 before a check changes that
# check, and reading gives back the stored value. (No doc text on purpose:
# the module's __doc__ is None, like the host's own module.)

from . import _kx71

for _name in _kx71._setting_names():
    globals()[_name] = _kx71._get_setting(_name)

VisionProcessor = _kx71.VisionProcessor
GrindingServer = _kx71.GrindingServer


def start_server():
    """Start the grinding cell's server and serve on the calling thread for ever.

    Takes no arguments; every setting is the cell's. Run it in the cell's
    folder: the working directory must hold the region detector bestlo.pt,
    the defect model best.pt and the pixel-to-robot matrix affine_matrix.npy,
    which are loaded before anything listens. The server listens on
    0.0.0.0:1000 (on Linux a port below 1024 needs root), pings the master
    every 30 s, checks the photograph e:/images/waitCheck.jpg on "doCheck"
    and writes the annotated result to e:/images/checked.jpg (on Linux both
    paths are relative to the working directory).

    Other settings need a server built by hand:

        server = GrindingServer(host="0.0.0.0", port=10000, keepalive_interval=30)
        server.IMAGE_PATH_TO_CHECK = "images/waitCheck.jpg"
        server.vision_processor.RESULT_IMAGE_PATH = "images/checked.jpg"
        server.start()

    A start-up failure (a missing file, a port in use) prints
    "服务器启动失败: {e}" and raises SystemExit(1); Ctrl-C raises
    KeyboardInterrupt.
    """
    try:
        server = GrindingServer()
        server.start()
    except Exception as e:
        print(f"服务器启动失败: {e}")
        raise SystemExit(1)


def load_config(path):
    """Take the cell's settings from a configuration file, as `kx71 --config` does.

    path: a TOML file as `kx71 --print-config` prints one. The whole file is
    read and checked as kx71 checks it (every table, every key); its
    [settings] table is then applied: the twelve cover settings become the
    module's (KX71.R1_PENALTY_FACTOR and the others, read by every check),
    and MIN_DEFECT_AREA, MIN_EDGE_DISTANCE and OVERLAP_THRESHOLD become those
    every VisionProcessor and GrindingServer made afterwards starts from (a
    processor made before keeps its own; assign its attributes to change
    them). A setting the file leaves out keeps its value.

    A file that cannot be used (a missing file, a syntax error, an unknown
    table or key, a value of the wrong type or out of bounds) raises
    ValueError with kx71's one line "FILE:LINE:COLUMN: what, and what is
    valid", and nothing is changed.
    """
    import os

    from . import _kx71 as core

    core._load_config(os.fspath(path))
    module = __import__("sys").modules[__name__]
    for name in core._setting_names():
        module.__dict__[name] = core._get_setting(name)


if hasattr(_kx71, "_replay"):

    def replay(paths, settings=None, compare=None, jobs=1, result_dir="kx71-replay"):
        """Run the whole check on photographs offline, as `kx71 replay` does.

        Run it in a cell folder (bestlo.pt, best.pt, affine_matrix.npy).
        paths: a photograph or folder, or a list of them. settings: a dict of
        system names to values, e.g. {"MIN_DEFECT_AREA": 3000}; compare:
        "NAME=V1,V2" or (NAME, [V1, V2, ...]) runs each photograph once per
        value. jobs: photographs checked at once. Result images go to
        result_dir, never to the cell's result file; the module's settings
        are neither read nor changed.

        Returns one dict per run (photo-major order): the check record's
        fields (outcome, boxes, covered_pixels, stages, settings, ...) plus
        "variant" (the compared value, "" without compare) and
        "result_image". A bad name or value raises ValueError naming the
        valid ones; a photograph that cannot be read is a record with
        outcome "read_failure" and its reason.
        """
        import json

        from . import _kx71 as core

        def _setting_text(value):
            import numbers

            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise ValueError(f"setting values are numbers, got {value!r}")
            return str(int(value)) if isinstance(value, numbers.Integral) else repr(float(value))

        if isinstance(paths, (str, bytes)) or hasattr(paths, "__fspath__"):
            paths = [paths]
        assignments = [f"{name}={_setting_text(value)}" for name, value in (settings or {}).items()]
        if compare is None:
            compare_text = ""
        elif isinstance(compare, str):
            compare_text = compare
        else:
            name, values = compare
            compare_text = f"{name}=" + ",".join(_setting_text(v) for v in values)
        texts = core._replay([str(p) for p in paths], assignments, compare_text, int(jobs), str(result_dir))
        return [json.loads(t) for t in texts]


def _settings_module_type(core, names):
    import types

    def setting(name):
        def get(module):
            return core._get_setting(name)

        def set_(module, value):
            core._set_setting(name, value)
            # Keep the namespace's copy current too, for vars() and dir().
            module.__dict__[name] = core._get_setting(name)

        return property(get, set_)

    namespace = {name: setting(name) for name in names}
    namespace["__slots__"] = ()
    return type("KX71Module", (types.ModuleType,), namespace)


# Settings are data descriptors on the module's type, so every read and write
# of KX71.<setting> goes to the shared storage.
__import__("sys").modules[__name__].__class__ = _settings_module_type(_kx71, _kx71._setting_names())

del _kx71, _name, _settings_module_type
