"""Quorrel for ComfyUI: hand a task from a workflow to the running Quorrel."""

from .nodes import QuorrelTask

NODE_CLASS_MAPPINGS = {"QuorrelTask": QuorrelTask}
NODE_DISPLAY_NAME_MAPPINGS = {"QuorrelTask": "Quorrel"}
WEB_DIRECTORY = "./web"

__all__ = ["NODE_CLASS_MAPPINGS", "NODE_DISPLAY_NAME_MAPPINGS", "WEB_DIRECTORY", "QuorrelTask"]
