"""The Quorrel node: a task in, Quorrel's answer and an optional render out."""

import os
import uuid

import numpy as np
import torch
from PIL import Image

from . import client


def tensor_to_png(image, path):
    """Saves the first image of a batch as an 8-bit RGB PNG."""
    first = image[0] if len(image.shape) == 4 else image
    pixels = np.clip(np.round(first.cpu().numpy() * 255.0), 0, 255).astype(np.uint8)
    Image.fromarray(pixels).convert("RGB").save(path, format="PNG")


def png_to_tensor(path):
    """An RGB image as a batch of one, values 0..1 in 32-bit floats."""
    with Image.open(path) as img:
        pixels = np.array(img.convert("RGB")).astype(np.float32) / 255.0
    return torch.from_numpy(pixels)[None,]


def _black_image():
    return torch.zeros((1, 64, 64, 3), dtype=torch.float32)


def _mtime_ns(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def _interruption():
    try:
        import comfy.model_management as mm
    except ImportError:
        return None, None
    return getattr(mm, "processing_interrupted", None), getattr(mm, "InterruptProcessingException", None)


class QuorrelTask:
    CATEGORY = "Quorrel"
    FUNCTION = "run"
    RETURN_TYPES = ("STRING", "IMAGE")
    RETURN_NAMES = ("answer", "render")

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "task": ("STRING", {"multiline": True, "default": ""}),
            },
            "optional": {
                "reference_image": ("IMAGE",),
                "render_to": ("STRING", {"default": ""}),
                "timeout_s": ("INT", {"default": 900, "min": 60, "max": 3600}),
            },
        }

    def run(self, task, reference_image=None, render_to="", timeout_s=900):
        import folder_paths

        if reference_image is not None:
            temp = folder_paths.get_temp_directory()
            os.makedirs(temp, exist_ok=True)
            reference = os.path.abspath(os.path.join(temp, "quorrel-reference-%s.png" % uuid.uuid4().hex))
            tensor_to_png(reference_image, reference)
            task = task + "\n\nReference image: " + reference

        render_path = None
        before = None
        if render_to:
            expanded = os.path.expanduser(render_to)
            if not os.path.isabs(expanded):
                expanded = os.path.join(folder_paths.get_output_directory(), expanded)
            render_path = os.path.realpath(expanded)
            before = _mtime_ns(render_path)
            task = task + "\n\nRender the final result to " + render_path + "."

        url, headers = client.load_connection()
        is_interrupted, interrupted_error = _interruption()
        answer = client.run_task(url, headers, task, timeout_s, is_interrupted, interrupted_error)

        render = _black_image()
        if render_path is not None:
            after = _mtime_ns(render_path)
            if after is not None and (before is None or after > before):
                render = png_to_tensor(render_path)
        return (answer, render)
