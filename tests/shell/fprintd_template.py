'''A fingerprint service for tests: one reader, scripted enrolled fingers and verify results.

Parameters (JSON): "device" (bool, default true), "fingers" (list of finger names),
"results" (VerifyStatus results sent after VerifyStart; "verify-retry-scan" is sent as not done),
"delay_ms" (send them that long after VerifyStart answered, else before its answer).
'''
import dbus
from gi.repository import GLib
from dbusmock import mockobject

BUS_NAME = 'net.reactivated.Fprint'
MAIN_OBJ = '/net/reactivated/Fprint/Manager'
MAIN_IFACE = 'net.reactivated.Fprint.Manager'
SYSTEM_BUS = True

DEVICE_IFACE = 'net.reactivated.Fprint.Device'
DEVICE = '/net/reactivated/Fprint/Device/0'
ERROR = 'net.reactivated.Fprint.Error.'


def fault(kind, text):
    return dbus.exceptions.DBusException(text, name=ERROR + kind)


def load(mock, parameters):
    p = parameters or {}
    has_device = p.get('device', True)
    fingers = p.get('fingers', ['right-index-finger'])
    results = p.get('results', ['verify-match'])
    delay_ms = p.get('delay_ms', 0)

    def get_default_device(self):
        if not has_device:
            raise fault('NoSuchDevice', 'No devices available')
        return dbus.ObjectPath(DEVICE)

    mock.AddMethod(MAIN_IFACE, 'GetDefaultDevice', '', 'o', get_default_device)
    if not has_device:
        return

    mock.AddObject(DEVICE, DEVICE_IFACE, {'name': 'Test reader', 'scan-type': 'press'}, [])
    device = mockobject.objects[DEVICE]
    state = {'claimed': False, 'verifying': False}

    def list_enrolled(self, user):
        if not fingers:
            raise fault('NoEnrolledPrints', 'Failed to discover prints')
        return dbus.Array(fingers, signature='s')

    def claim(self, user):
        if state['claimed']:
            raise fault('AlreadyInUse', 'Device was already claimed')
        state['claimed'] = True

    def release(self):
        if not state['claimed']:
            raise fault('ClaimDevice', 'Device was not claimed before use')
        state['claimed'] = False

    def send_results():
        for result in results:
            device.EmitSignal(DEVICE_IFACE, 'VerifyStatus', 'sb', [result, result != 'verify-retry-scan'])
        return False

    def verify_start(self, finger):
        if not state['claimed']:
            raise fault('ClaimDevice', 'Device was not claimed before use')
        if state['verifying']:
            raise fault('AlreadyInUse', 'Verification already in progress')
        state['verifying'] = True
        if delay_ms:
            GLib.timeout_add(delay_ms, send_results)
        else:
            send_results()

    def verify_stop(self):
        if not state['verifying']:
            raise fault('NoActionInProgress', 'No verification in progress')
        state['verifying'] = False

    device.AddMethod(DEVICE_IFACE, 'ListEnrolledFingers', 's', 'as', list_enrolled)
    device.AddMethod(DEVICE_IFACE, 'Claim', 's', '', claim)
    device.AddMethod(DEVICE_IFACE, 'Release', '', '', release)
    device.AddMethod(DEVICE_IFACE, 'VerifyStart', 's', '', verify_start)
    device.AddMethod(DEVICE_IFACE, 'VerifyStop', '', '', verify_stop)
