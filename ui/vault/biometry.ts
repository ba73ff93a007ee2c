// The biometric bridge as sign-in uses it: whether the machine offers it, what it is called,
// and the system prompt.
import { biometric } from '@/bridge/bridge'
import { biometryStatus, type BiometryStatus } from './authState'

const PROMPT_OPTIONS = { allowDeviceCredential: true, cancelTitle: 'Cancel', fallbackTitle: 'Use Passcode' }
const DEFAULT_REASON = 'Authenticate to access your data'

export async function checkBiometryAvailable(): Promise<BiometryStatus> {
  try {
    const s = await biometric.status()
    biometryStatus.value = { isAvailable: s.isAvailable === true, biometryType: Number(s.biometryType) || 0 }
  } catch (e) {
    console.error('Failed to check biometry status:', e)
    biometryStatus.value = { isAvailable: false, biometryType: 0 }
  }
  return biometryStatus.value
}

export function getBiometryTypeName(type: number): string {
  switch (type) {
    case 1:
    case 2:
      return 'Touch ID'
    case 3:
      return 'Face ID'
    case 4:
      return 'Iris'
    default:
      return 'Biometric'
  }
}

export async function authenticateWithBiometry(reason: string = DEFAULT_REASON): Promise<boolean> {
  try {
    await biometric.authenticate(reason, PROMPT_OPTIONS)
    return true
  } catch (e) {
    console.error('Biometry authentication failed:', e)
    return false
  }
}
