// The customer of a document being edited: the search under the picker, the chosen customer
// and the copies of its fields that belong to the document (editable without touching the
// customer record).
import { ref, watch } from 'vue'
import { getCustomer, searchCustomers, type Customer } from '@/data'

export type ChosenCustomer = Pick<Customer, 'id' | 'name'> & Partial<Customer>
type CustomerCopy = Partial<Pick<Customer, 'name' | 'email' | 'phone' | 'address' | 'postal_code' | 'city' | 'country'>>
/** The customer's copies as a stored invoice or quote holds them. */
export type StoredCustomerCopy = {
  customer_name: string
  customer_email: string | null
  customer_phone: string | null
  customer_address: string | null
  customer_postal_code: string | null
  customer_city: string | null
  customer_country: string | null
}

export function useDocumentCustomer(userId: () => number | null | undefined, onClear: () => void) {
  const customerSearch = ref('')
  const customerResults = ref<Customer[]>([])
  const chosenCustomer = ref<ChosenCustomer | null>(null)
  const customerName = ref('')
  const customerEmail = ref('')
  const customerPhone = ref('')
  const customerAddress = ref('')
  const customerPostalCode = ref('')
  const customerCity = ref('')
  const customerCountry = ref('')

  function setCustomerFields(c: CustomerCopy | null) {
    customerName.value = c?.name ?? ''
    customerEmail.value = c?.email ?? ''
    customerPhone.value = c?.phone ?? ''
    customerAddress.value = c?.address ?? ''
    customerPostalCode.value = c?.postal_code ?? ''
    customerCity.value = c?.city ?? ''
    customerCountry.value = c?.country ?? ''
  }

  function setCustomerFieldsFromDocument(doc: StoredCustomerCopy) {
    setCustomerFields({
      name: doc.customer_name,
      email: doc.customer_email,
      phone: doc.customer_phone,
      address: doc.customer_address,
      postal_code: doc.customer_postal_code,
      city: doc.customer_city,
      country: doc.customer_country,
    })
  }

  /** The copies as a document is saved with them. An emptied field goes as the empty text, so
   *  that an update clears it (a new document stores it as NULL). */
  function customerDocumentFields() {
    return {
      customer_name: customerName.value,
      customer_email: customerEmail.value,
      customer_phone: customerPhone.value,
      customer_address: customerAddress.value,
      customer_postal_code: customerPostalCode.value,
      customer_city: customerCity.value,
      customer_country: customerCountry.value,
    }
  }

  /** The copies in a fixed order, for telling whether the document changed since it was saved. */
  function customerSnapshotValues(): string[] {
    return [
      customerName.value,
      customerEmail.value,
      customerPhone.value,
      customerAddress.value,
      customerPostalCode.value,
      customerCity.value,
      customerCountry.value,
    ]
  }

  /** The copies the document's address block shows. */
  function customerPdfFields() {
    return {
      customerName: customerName.value,
      customerAddress: customerAddress.value,
      customerPostalCode: customerPostalCode.value,
      customerCity: customerCity.value,
      customerCountry: customerCountry.value,
    }
  }

  // Only the latest lookup may fill the results: a slow answer for "Zd" must not replace "Zde".
  let lookup = 0
  async function lookUpCustomers() {
    const mine = ++lookup
    const id = userId()
    const text = customerSearch.value
    if (text.length < 2 || !id) {
      customerResults.value = []
      return
    }
    try {
      const found = await searchCustomers(text, id)
      if (mine === lookup) customerResults.value = found
    } catch {
      // The results stay as they were (a locked vault cannot decrypt the customers).
    }
  }
  watch(customerSearch, () => void lookUpCustomers())

  function selectCustomer(customer: Customer) {
    chosenCustomer.value = customer
    customerResults.value = []
    customerSearch.value = ''
    lookup++
    setCustomerFields(customer)
  }

  function clearCustomer() {
    chosenCustomer.value = null
    setCustomerFields(null)
    onClear()
  }

  function resetCustomer() {
    customerSearch.value = ''
    customerResults.value = []
    chosenCustomer.value = null
    setCustomerFields(null)
  }

  /** The stored document's customer, or a stand-in with its copies when the record is gone
   *  (or cannot be read), so the document can still be saved. */
  async function readChosenCustomer(customerId: number, name: string, ownerId: number): Promise<ChosenCustomer> {
    const fallback = { id: customerId, name, created_by: ownerId }
    try {
      return (await getCustomer(customerId)) ?? fallback
    } catch {
      return fallback
    }
  }

  return {
    customerSearch,
    customerResults,
    chosenCustomer,
    customerName,
    customerEmail,
    customerPhone,
    customerAddress,
    customerPostalCode,
    customerCity,
    customerCountry,
    setCustomerFields,
    setCustomerFieldsFromDocument,
    customerDocumentFields,
    customerSnapshotValues,
    customerPdfFields,
    lookUpCustomers,
    selectCustomer,
    clearCustomer,
    resetCustomer,
    readChosenCustomer,
  }
}
