// Users: the people who sign in on this machine.
import type { SqlValue } from '@/bridge/bridge'
import { newUuid, nowIso, executedAt, rowsAt, select, upsertOf, write } from './db'
import type { User } from './types'

const SELECT_USER = 'SELECT * FROM users WHERE id = ?'

export function createUser(name: string): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  return write(
    [
      { query: 'INSERT INTO users (uuid, name, created_at, updated_at) VALUES (?, ?, ?, ?)', values: [uuid, name, now, now] },
      { query: 'SELECT * FROM users WHERE uuid = ?', values: [uuid] },
    ],
    (r) => ({ changes: upsertOf('users', rowsAt(r, 1)[0]), answer: executedAt(r, 0).lastInsertId }),
  )
}

export async function getUser(id: number): Promise<User | null> {
  const rows = await select<User>(SELECT_USER, [id])
  return rows[0] ?? null
}

export function listUsers(): Promise<User[]> {
  return select<User>('SELECT * FROM users ORDER BY name')
}

function updateUser(query: string, values: SqlValue[], id: number): Promise<void> {
  return write(
    [
      { query, values },
      { query: SELECT_USER, values: [id] },
    ],
    (r) => ({ changes: upsertOf('users', rowsAt(r, 1)[0]), answer: undefined }),
  )
}

export function updateUserName(id: number, name: string): Promise<void> {
  return updateUser('UPDATE users SET name = ?, updated_at = ? WHERE id = ?', [name, nowIso(), id], id)
}

export function markOnboardingCompleted(userId: number): Promise<void> {
  return updateUser('UPDATE users SET onboarding_completed = 1, updated_at = ? WHERE id = ?', [nowIso(), userId], userId)
}

export function resetOnboarding(userId: number): Promise<void> {
  return updateUser('UPDATE users SET onboarding_completed = 0, updated_at = ? WHERE id = ?', [nowIso(), userId], userId)
}

export async function isOnboardingCompleted(userId: number): Promise<boolean> {
  const rows = await select<{ onboarding_completed: unknown }>('SELECT onboarding_completed FROM users WHERE id = ?', [userId])
  return rows.length > 0 && rows[0].onboarding_completed === 1
}
