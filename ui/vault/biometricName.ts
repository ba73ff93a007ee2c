/** The name a screen shows for the biometry: the device's own kind (Touch ID, Face ID, Iris),
 *  else the given word of the interface's language. */
export function biometricDisplayName(
  auth: { getBiometryTypeName: (type: number) => string },
  type: number | null | undefined,
  generic: string,
): string {
  const name = auth.getBiometryTypeName(type ?? 0)
  return name === auth.getBiometryTypeName(0) ? generic : name
}
