"""Loads the installed Quorrel node package the way ComfyUI loads a custom
node, with small stand-ins for torch, numpy, PIL and ComfyUI's folder_paths,
runs the node once and prints {"answer", "render_shape", "nodes", "display"}.

    python3 run_node.py <package folder> <task>
"""

import importlib.util
import json
import os
import sys
import tempfile
import types


class FakeTensor:
    def __init__(self, shape):
        self.shape = shape


def install_stand_ins(work):
    torch = types.ModuleType("torch")
    torch.float32 = "float32"
    torch.zeros = lambda shape, dtype=None: FakeTensor(tuple(shape))
    torch.from_numpy = lambda array: FakeTensor(getattr(array, "shape", ()))
    numpy = types.ModuleType("numpy")
    numpy.uint8 = "uint8"
    numpy.float32 = "float32"
    pil = types.ModuleType("PIL")
    pil.Image = types.ModuleType("PIL.Image")
    folder_paths = types.ModuleType("folder_paths")
    folder_paths.get_temp_directory = lambda: os.path.join(work, "temp")
    folder_paths.get_output_directory = lambda: os.path.join(work, "output")
    sys.modules.update({"torch": torch, "numpy": numpy, "PIL": pil, "PIL.Image": pil.Image, "folder_paths": folder_paths})


def load(package):
    name = os.path.basename(package)
    spec = importlib.util.spec_from_file_location(
        name, os.path.join(package, "__init__.py"), submodule_search_locations=[package])
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def main():
    package, task = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        install_stand_ins(work)
        module = load(package)
        node_class = module.NODE_CLASS_MAPPINGS["QuorrelTask"]
        inputs = node_class.INPUT_TYPES()
        answer, render = node_class().run(task, timeout_s=60)
        print(json.dumps({
            "answer": answer,
            "render_shape": list(render.shape),
            "nodes": sorted(module.NODE_CLASS_MAPPINGS),
            "display": module.NODE_DISPLAY_NAME_MAPPINGS,
            "web": module.WEB_DIRECTORY,
            "inputs": inputs,
            "returns": [list(node_class.RETURN_TYPES), list(node_class.RETURN_NAMES)],
        }))


if __name__ == "__main__":
    main()
