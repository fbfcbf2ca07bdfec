"""The layer check itself: small trees with one include each, those that run
from a lower layer into a higher one named, the others passed.

Usage: test_layers.py"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402


class LayersTest(unittest.TestCase):
    def faults(self, path, include):
        root = tempfile.mkdtemp(prefix="kivlayers.")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, os.path.dirname(path)))
        with open(os.path.join(root, path), "w") as f:
            f.write('#include <string>\n#include "%s"\n' % include)
        return layers.check(root)

    def test_the_menu_reads_as_core_below_screens_below_main(self):
        cases = [
            # (file, its include, a fault expected)
            ("menu/core/link/main.cpp", "menu/screens/kit/kit.h", True),
            ("menu/core/controls/listbox.cpp", "menu/main/compose.h", True),
            ("menu/screens/config/normalset.cpp", "menu/main/compose.h", True),
            ("menu/main/main.cpp", "menu/screens/kit/kit.h", False),
            ("menu/main/main.cpp", "menu/core/link/winmain.h", False),
            ("menu/screens/kit/dialog.cpp", "menu/core/controls/ctrl_common.h", False),
            ("menu/core/controls/button.cpp", "winsys/engine.h", False),
            ("platform/winsys/gdi.cpp", "menu/core/drivers.h", True),
            ("recorder/main/startup.cpp", "menu/main/compose.h", True),
            ("recorder/local/display.cpp", "menu/core/lang/lang.h", True),
            ("tests/menu_demo/demo.cpp", "menu/screens/kit/kit.h", False),
        ]
        for path, include, fault in cases:
            with self.subTest(path=path, include=include):
                got = self.faults(path, include)
                self.assertEqual(len(got), 1 if fault else 0, got)
                if fault:
                    self.assertTrue(got[0].startswith(path + ":2: "), got)


if __name__ == "__main__":
    unittest.main()
