// A stored draft in the shapes that the scale data set (bench/scale/dataset.mjs) writes: whole
// quantities as integers, prices, totals and rates as reals made by SQLite's own arithmetic, a
// discount of 0, no notes, no delivery date, reference, header or footer, a total with binary
// noise, a currency other than the default, an appointment that names the invoice without an
// item billing it, and a customer whose five protected fields are field ciphertexts and whose
// record differs from the document's copies.
export const SCALE_DRAFT = { id: 2085, number: 'INV-2017-02085', customerId: 4711, customerName: 'Jürgen Weber 4711' }

/** Inserts the draft; `sql` runs one statement, `encrypt` answers a field ciphertext. */
export async function insertScaleDraft(sql, encrypt) {
  const { id, number, customerId, customerName } = SCALE_DRAFT
  const stamp = '2017-01-15T10:00:00.000Z'
  await sql(
    `INSERT INTO customers (id, uuid, name, email, phone, company_name, vat_number, address, postal_code, city, country,
       created_by, created_at, updated_at) VALUES (?, 'cust-4711', ?, 'jurgen.4711@example.org', '+49 30 0104710',
       'Weber GmbH', 'DE100004710', ?, ?, ?, ?, 1, ?, ?)`,
    [customerId, await encrypt('Jürgen Weber'), await encrypt('Lindenallee 32'), await encrypt('1010'), await encrypt('Wien'),
      await encrypt('Österreich'), stamp, stamp],
  )
  await sql(
    `INSERT INTO invoices (id, uuid, invoice_number, user_id, customer_id, customer_name, customer_email, customer_phone,
       customer_address, customer_postal_code, customer_city, customer_country, invoice_date, due_date, total_amount,
       status, notes, currency, created_at, updated_at)
     VALUES (?, 'inv-00002085', ?, 1, ?, ?, 'jurgen.4711@example.org', '+49 30 0104710', 'Lindenallee 32 4711', '1010',
       'Wien', 'Österreich', '2017-09-21', date('2017-09-21', '+14 days'), 0, 'draft', NULL, 'CHF',
       '2017-09-21' || 'T09:00:00.000Z', '2017-09-21' || 'T09:00:00.000Z')`,
    [id, number, customerId, customerName],
  )
  await sql(
    `WITH RECURSIVE seq(j) AS (SELECT 10421 UNION ALL SELECT j + 1 FROM seq WHERE j < 10425)
     INSERT INTO invoice_items (uuid, invoice_id, position, description, quantity, unit_price, total, unit, tax_rate, discount)
     SELECT printf('ii-%09d', j), ?, j - 10420,
       printf('%s %d', CASE j % 4 WHEN 0 THEN 'Beratung' WHEN 1 THEN 'Entwicklung' WHEN 2 THEN 'Wartung' ELSE 'Schulung' END, j),
       1 + j % 8, 40 + j % 60, (1 + j % 8) * (40 + j % 60), CASE j % 3 WHEN 0 THEN 'hour' WHEN 1 THEN 'piece' ELSE 'flat_rate' END,
       CASE j % 5 WHEN 0 THEN 7 ELSE 19 END, 0
     FROM seq`,
    [id],
  )
  await sql('UPDATE invoices SET total_amount = (SELECT SUM(total * (1 + tax_rate / 100.0)) FROM invoice_items WHERE invoice_id = invoices.id) WHERE id = ?', [id])
  await sql(
    `INSERT INTO appointments (uuid, customer_id, user_id, title, start_time, end_time, paid, price, invoice_id, created_at, updated_at)
     VALUES ('appt-002085', ?, 1, 'Termin 2085', '2017-09-20T09:00:00.000Z', '2017-09-20T10:00:00.000Z', 0, 90, ?, ?, ?)`,
    [customerId, id, stamp, stamp],
  )
}
