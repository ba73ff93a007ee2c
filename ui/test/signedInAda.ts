// Stands in for '@/vault/useAuth' where a screen only needs someone signed in:
// vi.mock('@/vault/useAuth', () => import('@/test/signedInAda')).
import { ref } from 'vue'

const currentUser = ref({ id: 1, name: 'Ada' })
export const useAuth = () => ({ currentUser })
