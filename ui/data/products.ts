// Products: the price list behind the item suggestions.
import { asPassed, deleteOf, executedAt, newUuid, nowIso, orNull, rowsAt, select, upsertOf, write } from './db'
import type { Product, ProductInput, ProductUpdate } from './types'

export function createProduct(product: ProductInput): Promise<number> {
  const now = nowIso()
  const uuid = newUuid()
  return write(
    [
      {
        query:
          'INSERT INTO products (uuid, user_id, name, description, unit_price, unit, tax_rate, created_at, updated_at)\n' +
          '    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
        values: [
          uuid,
          product.user_id,
          asPassed(product.name),
          orNull(product.description),
          asPassed(product.unit_price),
          product.unit || 'piece',
          product.tax_rate || 0,
          now,
          now,
        ],
      },
      { query: 'SELECT * FROM products WHERE uuid = ?', values: [uuid] },
    ],
    (r) => ({ changes: upsertOf('products', rowsAt(r, 1)[0]), answer: executedAt(r, 0).lastInsertId }),
  )
}

export function listProducts(userId: number): Promise<Product[]> {
  return select<Product>('SELECT * FROM products WHERE user_id = ? ORDER BY name', [userId])
}

export function updateProduct(product: ProductUpdate): Promise<void> {
  return write(
    [
      {
        query: [
          'UPDATE products SET',
          '    name = COALESCE(?, name),',
          '    description = COALESCE(?, description),',
          '    unit_price = COALESCE(?, unit_price),',
          '    unit = COALESCE(?, unit),',
          '    tax_rate = COALESCE(?, tax_rate),',
          '    updated_at = ?',
          '    WHERE id = ?',
        ].join('\n'),
        values: [
          asPassed(product.name),
          asPassed(product.description),
          asPassed(product.unit_price),
          asPassed(product.unit),
          asPassed(product.tax_rate),
          nowIso(),
          product.id,
        ],
      },
      { query: 'SELECT * FROM products WHERE id = ?', values: [product.id] },
    ],
    (r) => ({ changes: upsertOf('products', rowsAt(r, 1)[0]), answer: undefined }),
  )
}

export function deleteProduct(id: number): Promise<void> {
  return write(
    [
      { query: 'SELECT id, uuid FROM products WHERE id = ?', values: [id] },
      { query: 'DELETE FROM products WHERE id = ?', values: [id] },
    ],
    (r) => ({ changes: deleteOf('products', rowsAt(r, 0)[0]), answer: undefined }),
  )
}
