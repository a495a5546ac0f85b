// What the host does as the design environment: the program it reports and
// the property window's "..." button.
#include <string>

#include "runtime.h"
#include "vexplat/kernel.h"
#include "vexplat/loop.h"
#include "vexplat/module.h"
#include "vexplat/user.h"

namespace vexlink::host {

namespace {

// The design environment's program file, as a control sees it.
constexpr const char* DESIGN_PROGRAM = "VB.EXE";

}  // namespace

// While running this is the host's own module; in design mode it is a module named after the
// design program, placed in the host program's directory.
HINSTANCE Runtime::programHandle() const {
    if (currentMode() != HOST_MODE_DESIGN) return programModule;
    // Made on first use and kept, so later calls give the same handle.
    if (designModule == 0) {
        char path[1024];
        GetModuleFileName(programModule, path, sizeof path);
        std::string directory = path;
        const auto slash = directory.rfind('/');
        // "/opt/app/host" gives "/opt/app"; a path without a slash gives ".".
        directory = slash == std::string::npos ? "." : directory.substr(0, slash);
        designModule = vexplat::namedModule(directory + "/" + DESIGN_PROGRAM);
    }
    return designModule;
}

bool Runtime::propertyPopup(HCTL control, int index) {
    ControlRecord* record = find(control);
    if (!record) return false;
    DispatchScope scope(*this, control);
    const LRESULT answer =
        SendMessage(record->window_, HM_PROPERTYPOPUP, static_cast<WPARAM>(index), 0);
    // 0 means the control offers no popup for this property.
    if (answer == 0) return false;
    const auto popup = static_cast<HWND>(answer);
    // A nonzero answer that is no window still counts as handled; there is just nothing to show.
    if (!IsWindow(popup)) return true;
    ShowWindow(popup, SW_SHOW);
    vexplat::pumpPending();
    // The popup may have closed itself while messages were pumped, so it is tested again.
    if (IsWindow(popup)) SendMessage(popup, WM_CLOSE, 0, 0);
    return true;
}

bool ControlRecord::popup(std::string_view property) {
    const PropertySlot slot = findProperty(model_, property);
    if (!slot) throw Error(ERR_NO_SUCH_PROPERTY, "no property named " + std::string(property));
    return runtime_.propertyPopup(handle_, slot.index);
}

}  // namespace vexlink::host
